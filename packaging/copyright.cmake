# Writes the package's machine-readable copyright file from LICENSE, so that
# the licence text lives in one place.
# usage: cmake -DLICENSE=... -DOUT=... -P copyright.cmake
file(READ "${LICENSE}" text)
# The licence's own first two lines are the header's fields.
string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) [^\n]*\n\n" "" body "${text}")
string(REGEX REPLACE "\n$" "" body "${body}")
string(REGEX REPLACE "\n\n" "\n.\n" body "${body}")
string(REGEX REPLACE "\n" "\n " body "${body}")
file(WRITE "${OUT}"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: topoconv

Files: *
Copyright: 2026 The TOPOCONV developers
License: Expat

License: Expat
 ${body}
")
