# The real photos of the AVIF benchmarks, and their measuring helpers (sourced after lib.sh, not
# run). The photos are the JPEGs of Debian's wallpaper packages that a camera made (their EXIF
# names a camera maker): plasma-workspace-wallpapers (/usr/share/wallpapers) and mate-backgrounds
# (/usr/share/backgrounds/mate); each plasma wallpaper's preview (screenshot.jpg, a 0.1-megapixel
# thumbnail of the same photo) is left out. scripts/install_deps.sh --bench installs them;
# they are read where they are and never copied into the repository.

PHOTO_ROOTS=(/usr/share/wallpapers /usr/share/backgrounds/mate)

# Fills PHOTOS (paths, sorted), PHOTO_PIXELS (pixels of each) and PHOTO_MEGAPIXELS (sum, text);
# PHOTO_LIMIT > 0 keeps only the first N.
find_photos() {
  PHOTOS=()
  PHOTO_PIXELS=()
  local file size
  while IFS= read -r file; do
    [[ $(basename "$file") == screenshot.* ]] && continue
    [[ -n "$(vipsheader -f exif-ifd0-Make "$file" 2>/dev/null)" ]] || continue
    PHOTOS+=("$file")
    size=$(vipsheader -f width "$file" 2>/dev/null)x$(vipsheader -f height "$file" 2>/dev/null)
    PHOTO_PIXELS+=($((${size%x*} * ${size#*x})))
    ((${PHOTO_LIMIT:-0} > 0 && ${#PHOTOS[@]} >= PHOTO_LIMIT)) && break
  done < <(find "${PHOTO_ROOTS[@]}" -type f \( -iname '*.jpg' -o -iname '*.jpeg' \) \
    2>/dev/null | LC_ALL=C sort)
  local total=0 p
  for p in "${PHOTO_PIXELS[@]}"; do total=$((total + p)); done
  PHOTO_MEGAPIXELS=$(awk -v p="$total" 'BEGIN { printf "%.1f", p / 1e6 }')
}

photos_or_die() {
  find_photos
  if ((${#PHOTOS[@]} == 0)); then
    echo "no camera photos under ${PHOTO_ROOTS[*]}: install plasma-workspace-wallpapers and" \
      "mate-backgrounds (scripts/install_deps.sh --bench)" >&2
    exit 1
  fi
}

# cpu_seconds COMMAND...: runs the command (its output discarded) and prints the CPU seconds
# (user + system) it used; fails when the command fails.
cpu_seconds() {
  local file
  file=$(mktemp "$BENCH_TMP/time.XXXXXX")
  /usr/bin/time -o "$file" -f '%U %S' "$@" >/dev/null 2>&1 || { rm -f "$file"; return 1; }
  awk '{ printf "%.3f", $1 + $2 }' "$file"
  rm -f "$file"
}

# distance SOURCE DECODED: butteraugli's max-norm distance and its 3-norm, "D N".
distance() {
  butteraugli_main "$1" "$2" 2>/dev/null | awk 'NR == 1 { d = $1 } /3-norm/ { n = $2 } END { print d, n }'
}
