for c in info ls get verify pack unpack add rm repo decode emote forge merge diff; do
  mva "$c" --help
done
