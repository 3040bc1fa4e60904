"""ProcessorParameter and VadParameter: one object per member, int, repr, equality only."""

import operator

import pytest

import qor_sdk
from qor_sdk import ProcessorParameter as P
from qor_sdk import VadParameter as V

MEMBERS = [
    (P, "Bypass", 0), (P, "EnhancementLevel", 1), (P, "VoiceGain", 2),
    (V, "SpeechHoldDuration", 0), (V, "Sensitivity", 1), (V, "MinimumSpeechDuration", 2),
]


@pytest.mark.parametrize("cls, name, value", MEMBERS)
def test_members(cls, name, value):
    member = getattr(cls, name)
    assert type(member) is cls
    assert member is getattr(cls, name)
    assert int(member) == value and type(int(member)) is int
    assert repr(member) == f"{cls.__name__}.{name}"


@pytest.mark.parametrize("cls, name, value", MEMBERS)
def test_members_cannot_be_replaced_or_removed(cls, name, value):
    member = getattr(cls, name)
    for change in (lambda: setattr(cls, name, 5), lambda: delattr(cls, name),
                   lambda: setattr(cls, "Extra", member)):
        with pytest.raises(TypeError, match="immutable type"):
            change()
    assert getattr(cls, name) is member and int(member) == value
    assert not hasattr(cls, "Extra")


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    def __int__(self):
        return 1


@pytest.mark.parametrize("member, other, equal", [
    (P.EnhancementLevel, 1, True),
    (1, P.EnhancementLevel, True),
    (P.EnhancementLevel, 2, False),
    (P.Bypass, P.Bypass, True),
    (P.Bypass, P.VoiceGain, False),
    (V.Sensitivity, True, True),
    (V.SpeechHoldDuration, False, True),
    (V.Sensitivity, Index(1), True),
    (V.Sensitivity, -1, False),
    (V.Sensitivity, 2**70, False),
    (V.Sensitivity, "Sensitivity", False),
    (V.Sensitivity, None, False),
    (V.Sensitivity, 1.0, False),
    # A member of the other enumeration converts only through __int__, which the integer
    # conversion ignores.
    (V.Sensitivity, P.EnhancementLevel, False),
    (V.Sensitivity, IntOnly(), False),
])
def test_equality(member, other, equal):
    assert (member == other) is equal
    assert (member != other) is (not equal)


@pytest.mark.parametrize("op", [operator.lt, operator.le, operator.gt, operator.ge])
def test_ordering_is_refused(op):
    with pytest.raises(TypeError):
        op(V.SpeechHoldDuration, V.Sensitivity)
    with pytest.raises(TypeError):
        op(P.Bypass, 1)


@pytest.mark.parametrize("member", [P.Bypass, V.Sensitivity])
def test_unhashable_and_not_instantiable(member):
    cls = type(member)
    with pytest.raises(TypeError, match="unhashable"):
        hash(member)
    with pytest.raises(TypeError):
        {member: 0.5}
    with pytest.raises(TypeError):
        {member}
    with pytest.raises(TypeError, match=f"cannot create 'qor_sdk.{cls.__name__}' instances"):
        cls()
    assert cls.__text_signature__ is None


def test_docstrings():
    assert P.__doc__ == "Configurable parameters for audio enhancement."
    assert V.__doc__ == "Configurable parameters for voice activity detection."
