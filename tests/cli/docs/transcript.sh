# Runs the console transcripts of the documentation (README.md and docs/*.md):
# each "$ " line of a ```console block runs here, in an empty folder with dats/
# in it, and what it prints (standard output and error) must be the lines below
# it. Blocks run in order, README.md first, so a later one may use what an
# earlier one wrote. Prints the difference; with MARROWVALE_UPDATE_GOLDEN=1
# rewrites the blocks instead.
mkdir dats
status=0
for doc in "$SOURCE_DIR"/README.md "$SOURCE_DIR"/docs/*.md; do
  blocks=$(grep -c '^```console$' "$doc") || continue
  name=${doc#"$SOURCE_DIR"/}
  rm -f block.* run.*
  # One file per block: block.N holds the document's lines, run.N what the commands print.
  awk '/^```console$/ { n++; on = 1; printf "" > ("block." n); next }
       /^```$/ { on = 0 } on { print > ("block." n) }' "$doc"
  for ((n = 1; n <= blocks; n++)); do
    : >"run.$n"
    sed -n 's/^\$ //p' "block.$n" | while IFS= read -r command; do
      printf '$ %s\n' "$command" >>"run.$n"
      bash -c "$command" >>"run.$n" 2>&1 || true
    done
  done
  if [[ ${MARROWVALE_UPDATE_GOLDEN:-} == 1 ]]; then
    awk '/^```console$/ { print; n++; while ((getline line < ("run." n)) > 0) print line; skip = 1; next }
         /^```$/ { skip = 0 } !skip' "$doc" >doc.new
    cat doc.new >"$doc"
    continue
  fi
  for ((n = 1; n <= blocks; n++)); do
    diff -u --label "$name console block $n" --label "what the commands print" "block.$n" "run.$n" ||
      status=1
  done
done
exit $status
