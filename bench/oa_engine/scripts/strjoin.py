# A million concatenations into a list, then joined.
def main():
    t = []
    for i in range(1, 1000001):
        t.append("item" + str(i))
    return len(",".join(t))

result = main()
