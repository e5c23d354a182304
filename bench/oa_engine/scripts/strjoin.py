# A million concatenations into a list, then joined.
t = []
for i in range(1, 1000001):
    t.append("item" + str(i))
result = len(",".join(t))
