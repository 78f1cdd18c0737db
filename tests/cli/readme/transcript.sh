# Runs the console transcripts of README.md: each "$ " line of a ```console
# block runs here, in an empty folder with dats/ in it, and what it prints
# (standard output and error) must be the lines below it. Prints the
# difference; with MARROWVALE_UPDATE_GOLDEN=1 rewrites the blocks instead.
readme=$SOURCE_DIR/README.md
mkdir dats
# One file per block: block.N holds the README's lines, run.N what the commands print.
awk '/^```console$/ { n++; on = 1; next } /^```$/ { on = 0 } on { print > ("block." n) }' "$readme"
for block in block.*; do
  run=run.${block#block.}
  : >"$run"
  sed -n 's/^\$ //p' "$block" | while IFS= read -r command; do
    printf '$ %s\n' "$command" >>"$run"
    bash -c "$command" >>"$run" 2>&1 || true
  done
done
if [[ ${MARROWVALE_UPDATE_GOLDEN:-} == 1 ]]; then
  awk '/^```console$/ { print; n++; while ((getline line < ("run." n)) > 0) print line; skip = 1; next }
       /^```$/ { skip = 0 } !skip' "$readme" >README.new
  cat README.new >"$readme"
  exit 0
fi
for block in block.*; do
  diff -u --label "README.md console block ${block#block.}" --label "what the commands print" \
    "$block" "run.${block#block.}"
done
