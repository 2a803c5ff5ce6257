#!/bin/sh
# Unpacks the test build into /opt/qvn (the staging directory the monitor
# mounts there).
set -e
echo "runc-entry-point: unpacking build $(cat /payload/oci/rootfs/.qv_version) ($*)"
cp -a /payload/. /opt/qvn/
echo "runc-entry-point: done"
