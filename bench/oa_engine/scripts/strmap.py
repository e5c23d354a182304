# A million str keys made, stored into one list and looked up again.
def main():
    t = {}
    for i in range(1, 1000001):
        t["k" + str(i)] = i
    s = 0
    for i in range(1, 1000001):
        s = s + t["k" + str(i)]
    return s

result = main()
