#!/usr/bin/env bash
# Dependency sources are fetched by scripts/setup.sh's later steps.
exit 0
