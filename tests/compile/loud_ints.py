"""Ints that run code of the caller's at one operation amid a compile
(imported by the watch tests of this folder): what that code changes must be
seen from the next step on."""


class _Acting(int):
    def __new__(cls, value, act):
        self = super().__new__(cls, value)
        self.act = act
        return self


class LoudEq(_Acting):
    """An int whose comparison runs `act`."""

    def __eq__(self, other):
        self.act()
        return int(self) == other

    __hash__ = int.__hash__


class LoudSum(_Acting):
    """An int whose sum runs `act`."""

    def __add__(self, other):
        self.act()
        return int(self) + other

    __radd__ = __add__


class LoudProduct(_Acting):
    """An int whose product runs `act`."""

    def __mul__(self, other):
        self.act()
        return int(self) * other

    __rmul__ = __mul__
