"""Every constant Consumer.cs declares for the C interface has the value
marrowvale.h gives it: the C# program restates the statuses, options, flags
and records it uses, and nothing but this check would notice them drift. Needs
no C# compiler.

usage: constants.py CONSUMER_CS HEADER
"""
import re
import sys


def header_values(text):
    """MV_ names of the header's enums and integer #defines, with their values."""
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    pairs = re.findall(r"^\s*(MV_[A-Z0-9_]+)\s*=\s*([-0-9A-Fa-fxX]+[uUlL]*)\s*,?\s*$", text, re.M)
    pairs += re.findall(r"^#define\s+(MV_[A-Z0-9_]+)\s+\(?([-0-9A-Fa-fxX]+[uUlL]*)\)?\s*$", text,
                        re.M)
    return {name: int(value.rstrip("uUlL"), 0) for name, value in pairs}


def consumer_values(text):
    pairs = re.findall(r"\bconst\s+(?:int|uint|long|ulong)\s+(MV_[A-Z0-9_]+)\s*=\s*([^;]+);", text)
    return {name: int(value.strip().rstrip("uUlL"), 0) for name, value in pairs}


def main(consumer, header):
    with open(consumer, encoding="utf-8") as f:
        declared = consumer_values(f.read())
    with open(header, encoding="utf-8") as f:
        known = header_values(f.read())
    if not declared:
        print(f"{consumer} declares no MV_ constant")
        return 1
    wrong = [f"{name} = {value} in C#, {known.get(name, 'not declared')} in the header"
             for name, value in sorted(declared.items()) if known.get(name) != value]
    for line in wrong:
        print(line)
    if wrong:
        return 1
    print(f"csharp constants ok: {len(declared)} agree with the header")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: constants.py CONSUMER_CS HEADER")
    sys.exit(main(*sys.argv[1:]))
