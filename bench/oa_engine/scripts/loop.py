# A numeric loop of ten million rounds.
def main():
    s = 0
    for i in range(1, 10000001):
        s = s + i
    return s

result = main()
