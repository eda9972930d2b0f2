#!/usr/bin/env bash
# Installs every Debian package that building, testing and demonstrating the project needs.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake make pkg-config \
  libgtest-dev libgmock-dev libbenchmark-dev libfmt-dev libabsl-dev libsystemd-dev \
  auditd libaudit-dev libauparse-dev \
  rpm librpm-dev python3 python3-dev python3-rpm libsystemd-dev \
  clang-19 libclang-rt-19-dev \
  util-linux procps psmisc logrotate \
  prometheus prometheus-node-exporter >/dev/null
