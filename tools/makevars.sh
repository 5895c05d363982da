# Sourced by the tools that build the package another way (sanitize.sh,
# native-flags.sh, walk-variant.sh): writes the Makevars that
# R_MAKEVARS_USER points at. R reads it after the package's own, so it sets
# compiler variables only, never the package's PKG_ ones.
#
# write_makevars FILE KIND VALUE, where KIND is
#   CXX       VALUE is the whole compiler command (flags the link needs too);
#   CXXFLAGS  VALUE replaces the compiler flags;
#   CPPFLAGS  VALUE is added to the preprocessor flags.
# Every C++ standard R may pick gets CXX and CXXFLAGS.
write_makevars() {
  local file=$1 kind=$2 value=$3 std
  : > "$file"
  case $kind in
    CPPFLAGS) printf 'CPPFLAGS += %s\n' "$value" >> "$file" ;;
    CXX | CXXFLAGS)
      for std in "" 11 14 17 20; do
        if [ "$kind" = CXX ]; then
          printf 'CXX%s = %s\n' "$std" "$value" >> "$file"
        else
          printf 'CXX%sFLAGS = %s\n' "$std" "$value" >> "$file"
        fi
      done
      ;;
    *)
      echo "write_makevars: unknown kind $kind" >&2
      return 1
      ;;
  esac
}

# copy_source DIR: the package's sources copied into DIR, to build there.
# R CMD INSTALL builds in the source folder, so builds with other flags that
# run at the same time (CI runs several) must not share it.
copy_source() {
  mkdir -p "$1"
  tar -cf - --exclude=./.git --exclude=./check --exclude='./src/*.o' --exclude='./src/*.so' --exclude='./src/kernels/*.o' . | tar -xf - -C "$1"
}
