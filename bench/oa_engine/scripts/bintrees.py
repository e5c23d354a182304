# Binary trees of depth 4 to 14, built and checked, most of them dropped
# at once: many small lists made and left to the collector.
def make(d):
    if d == 0:
        return []
    d = d - 1
    return [make(d), make(d)]

def check(t):
    if not t:
        return 1
    return 1 + check(t[0]) + check(t[1])

def main():
    max_depth = 14
    total = check(make(max_depth + 1))
    long = make(max_depth)
    for d in range(4, max_depth + 1, 2):
        n = 2 ** (max_depth - d + 4)
        for i in range(n):
            total = total + check(make(d))
    return total + check(long)

result = main()
