# Method calls on objects whose methods come from a shared class.
class Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y

    def move(self, dx):
        self.x = self.x + dx

    def sum(self):
        return self.x + self.y


def main():
    p = Point(1, 2)
    s = 0
    for i in range(1000000):
        p.move(1)
        s = s + p.sum()
    return s

result = main()
