# Builds a list of a million numbers, then sums it.
def main():
    t = []
    for i in range(1, 1000001):
        t.append(i)
    s = 0
    for i in range(len(t)):
        s = s + t[i]
    return s

result = main()
