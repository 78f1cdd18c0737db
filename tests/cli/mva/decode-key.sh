# Any entry decodes by its key, with the decoder its file id selects: here a
# spell table and a chat pose table, and a copy of the chat pose table kept
# in a namespace of its own, which decodes the same.
mva decode dats eor/portal 0E00000E
mva decode dats/assets.mva eor/portal 0xE000007
mkdir copy
mva get dats/assets.mva eor/portal 0E000007 -o copy/0E000007
mva pack copy.mva mods/chat=copy >/dev/null
mva decode copy.mva mods/chat 0E000007 --json | cmp - <(mva decode dats chatpose --json)
echo "same document as by name"
