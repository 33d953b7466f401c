#!/usr/bin/env python3
"""Runs the standalone application server from the source tree, without installing it:
python3 appserver/serve.py [options], the same as python3 -m vorlan_appserver."""

import sys

from vorlan_appserver.server import main

if __name__ == "__main__":
    sys.exit(main())
