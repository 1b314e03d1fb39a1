#!/usr/bin/env bash
# The Debian sid root: tools/root.sh with the recipe in tools/roots/sid.sh.
#
#   tools/sid.sh ensure        # make or keep the root; prints its path
#   tools/sid.sh run CMD...    # CMD inside the root, from the same directory
exec bash "$(dirname "${BASH_SOURCE[0]}")/root.sh" sid "$@"
