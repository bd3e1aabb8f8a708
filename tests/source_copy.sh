# Sourced by the tests that build a copy of the sources: copy_sources SOURCE_DIR DEST copies
# the sources alone into DEST, without a build tree or the repository that lies inside them.
copy_sources() {
  mkdir -p -- "$2" &&
    (cd -- "$1" && tar -cf - --exclude='./build*' --exclude=./.git .) | (cd -- "$2" && tar -xf -)
}
