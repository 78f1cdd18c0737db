for c in info ls get verify pack unpack repo decode emote forge; do
  mva "$c" --help
done
