# Pattern search and substitution over about 4 MB of text: words counted,
# numbers replaced, key=value pairs found.
import re

def main():
    parts = []
    for i in range(1, 75001):
        parts.append("line " + str(i) + ": alpha=" + str(i * 3) + " beta gamma-delta " + str(i % 97) + " end\n")
    text = "".join(parts)
    words = 0
    for w in re.finditer(r"[A-Za-z]+", text):
        words = words + 1
    out, n = re.subn(r"[0-9]+", "N", text)
    pairs = 0
    for m in re.finditer(r"([A-Za-z0-9]+)=([0-9]+)", text):
        pairs = pairs + len(m.group(2))
    return len(text) + words + len(out) + n + pairs

result = main()
