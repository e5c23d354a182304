# A million switches between the main program and a generator that
# answers each number it is sent with the next one.
def body():
    x = yield
    while True:
        x = yield x + 1

def main():
    co = body()
    next(co)
    s = 0
    for i in range(1, 500001):
        s = s + co.send(i)
    return s

result = main()
