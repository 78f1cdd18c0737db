# Exit status: 0 done, 1 a failed operation, 2 a usage error.
status() { "$@" >/dev/null 2>&1 && echo "0 $*" || echo "$? $*"; }
status mva info dats/assets.mva
status mva
status mva lss dats/assets.mva
status mva info
status mva info --bogus dats/assets.mva
status mva get dats/assets.mva eor/portal 00000010x
status mva pack c.mva src
status mva decode dats spell
status mva forge --scale 0 x.mva
status mva --max-payload 12XB info dats/assets.mva
status mva info no-such.mva
status mva get dats/assets.mva eor/portal 0E000099
status mva forge dats/assets.mva
status mva decode no-such-dir spells
