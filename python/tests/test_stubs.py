# SPDX-License-Identifier: MIT
# velum.pyi beside the module against the module itself: the same names, and every call and
# property typed as the module's own signatures (what help() shows) type it. scripts/test
# runs mypy's stubtest on top; this part needs no mypy.
import ast
import inspect
import re
import types
from pathlib import Path

import pytest

import velum

STUBS = Path(velum.__file__).with_name("velum.pyi")


def public(names):
    return {n for n in names if not n.startswith("_") or n in DUNDERS}


DUNDERS = {"__class_getitem__", "__init__", "__len__", "__iter__", "__bool__", "__enter__", "__exit__", "__repr__",
           "__version__"}


def type_variables(tree):
    """The stubs' type variables and their bounds: the module, without generics, shows bounds."""
    bounds = {}
    for node in tree.body:
        if (isinstance(node, ast.Assign) and isinstance(node.value, ast.Call)
                and ast.unparse(node.value.func) == "typing.TypeVar"):
            bound = next(k.value for k in node.value.keywords if k.arg == "bound")
            bounds[node.targets[0].id] = ast.unparse(bound)
    return bounds


TREE = ast.parse(STUBS.read_text())
BOUNDS = type_variables(TREE)


def typed(annotation):
    text = ast.unparse(annotation)
    for name, bound in BOUNDS.items():
        text = re.sub(rf"\b{name}\b", bound, text)
    return text


def render(function):
    """A stub function as pybind11 writes a signature: self and *args without their types."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    parts = []
    for arg, default in zip(positional, defaults):
        text = arg.arg if arg.arg == "self" else f"{arg.arg}: {typed(arg.annotation)}"
        parts.append(text if default is None else f"{text} = {ast.unparse(default)}")
    if args.vararg:
        parts.append(f"*{args.vararg.arg}")
    return f"{function.name}({', '.join(parts)}) -> {typed(function.returns)}"


def overloaded(node):
    return "typing.overload" in {ast.unparse(d) for d in node.decorator_list}


def runtime_signature(obj):
    line = inspect.getdoc(obj).splitlines()[0]
    # The class's own name is written with the module's in front, and self with its type.
    line = line.replace("velum.", "")
    for cls in ("StarPlate", "Unweave"):
        line = re.sub(rf"self: {cls}(\[[^]]*\])?", "self", line)
    return line


def stub_members():
    """(qualified name, stub node, runtime object) for every name the stubs give; of an
    overloaded call, its last form, the general one that the module's signature shows."""
    for node in TREE.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(velum, node.name, None)
            yield node.name, node, cls
            forms = [m for m in node.body if isinstance(m, ast.FunctionDef)]
            for k, member in enumerate(forms):
                if overloaded(member) and any(m.name == member.name for m in forms[k + 1:]):
                    continue
                if isinstance(member, ast.FunctionDef):
                    name = f"{node.name}.{member.name}"
                    yield name, member, inspect.getattr_static(cls, member.name, None)
        elif isinstance(node, ast.FunctionDef):
            yield node.name, node, getattr(velum, node.name, None)
        elif isinstance(node, ast.AnnAssign):
            yield node.target.id, node, getattr(velum, node.target.id, None)


MEMBERS = list(stub_members())


def test_each_overload_takes_the_arguments_of_the_general_form():
    for cls in (n for n in TREE.body if isinstance(n, ast.ClassDef)):
        forms = {}
        for member in (m for m in cls.body if isinstance(m, ast.FunctionDef) and overloaded(m)):
            forms.setdefault(member.name, []).append(member)
        for name, group in forms.items():
            general = [a.arg for a in group[-1].args.args]
            for form in group[:-1]:
                taken = [a.arg for a in form.args.args]
                assert taken == general[:len(taken)], f"{cls.name}.{name}: {taken}"


def test_the_stubs_name_what_the_module_holds():
    stub_top = {name for name, _, _ in MEMBERS if "." not in name}
    assert stub_top == public(vars(velum)), "module and stubs disagree on these top-level names"
    for cls in (velum.StarPlate, velum.Unweave):
        in_stubs = {name.split(".")[1] for name, _, _ in MEMBERS
                    if name.startswith(cls.__name__ + ".")}
        at_runtime = public(vars(cls)) - {"__doc__", "__module__"}
        assert in_stubs == at_runtime, f"velum.{cls.__name__}: module and stubs disagree"


@pytest.mark.parametrize("name,node,runtime",
                         [m for m in MEMBERS if isinstance(m[1], ast.FunctionDef)],
                         ids=[m[0] for m in MEMBERS if isinstance(m[1], ast.FunctionDef)])
def test_every_call_is_typed_as_the_module_types_it(name, node, runtime):
    assert runtime is not None, f"{name} is in the stubs only"
    decorators = {ast.unparse(d) for d in node.decorator_list}
    if node.name == "__class_getitem__":
        # Python's own, as its generic classes have it.
        assert isinstance(runtime, classmethod) and runtime.__func__ is types.GenericAlias
        return
    if f"{node.name}.setter" in decorators:
        assert isinstance(runtime, property) and runtime.fset is not None, f"{name} sets nothing"
        return
    if "property" in decorators:
        assert isinstance(runtime, property)
        returned = runtime.fget.__doc__.splitlines()[0].split(" -> ")[1]
        assert returned.replace("velum.", "") == typed(node.returns)
        # The property's own text starts with its type, for help().
        assert runtime.__doc__.startswith(typed(node.returns) + ": ")
        return
    assert ("staticmethod" in decorators) == isinstance(runtime, staticmethod), name
    if isinstance(runtime, staticmethod):
        runtime = runtime.__func__
    assert runtime_signature(runtime) == render(node)

