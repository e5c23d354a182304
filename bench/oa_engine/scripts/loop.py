# A numeric loop of ten million rounds.
s = 0
for i in range(1, 10000001):
    s = s + i
result = s
