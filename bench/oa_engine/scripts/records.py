# 300,000 records formatted with format, their lengths summed.
def main():
    n = 0
    for i in range(1, 300001):
        s = "%-8s|%6d|%10.3f|%x|%s" % ("item", i, i / 7, i, "end")
        n = n + len(s)
    return n

result = main()
