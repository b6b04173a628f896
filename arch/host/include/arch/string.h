/* The host takes every memory routine from lib/string.cpp. */
#pragma once
