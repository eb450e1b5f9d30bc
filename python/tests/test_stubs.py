# SPDX-License-Identifier: MIT
# velum.pyi beside the module against the module itself: the same names, and every call and
# property typed as the module's own signatures (what help() shows) type it. scripts/test
# runs mypy's stubtest on top; this part needs no mypy.
import ast
import inspect
from pathlib import Path

import pytest

import velum

STUBS = Path(velum.__file__).with_name("velum.pyi")


def public(names):
    return {n for n in names if not n.startswith("_") or n in DUNDERS}


DUNDERS = {"__init__", "__len__", "__iter__", "__bool__", "__enter__", "__exit__", "__repr__",
           "__version__"}


def render(function):
    """A stub function as pybind11 writes a signature: self and *args without their types."""
    args = function.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    parts = []
    for arg, default in zip(positional, defaults):
        text = arg.arg if arg.arg == "self" else f"{arg.arg}: {ast.unparse(arg.annotation)}"
        parts.append(text if default is None else f"{text} = {ast.unparse(default)}")
    if args.vararg:
        parts.append(f"*{args.vararg.arg}")
    return f"{function.name}({', '.join(parts)}) -> {ast.unparse(function.returns)}"


def runtime_signature(obj):
    line = inspect.getdoc(obj).splitlines()[0]
    # The class's own name is written with the module's in front, and self with its type.
    line = line.replace("velum.", "")
    for cls in ("StarPlate", "Unweave"):
        line = line.replace(f"self: {cls}", "self")
    return line


def stub_members():
    """(qualified name, stub node, runtime object) for every name the stubs give."""
    tree = ast.parse(STUBS.read_text())
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            cls = getattr(velum, node.name, None)
            yield node.name, node, cls
            for member in node.body:
                if isinstance(member, ast.FunctionDef):
                    name = f"{node.name}.{member.name}"
                    yield name, member, inspect.getattr_static(cls, member.name, None)
        elif isinstance(node, ast.FunctionDef):
            yield node.name, node, getattr(velum, node.name, None)
        elif isinstance(node, ast.AnnAssign):
            yield node.target.id, node, getattr(velum, node.target.id, None)


MEMBERS = list(stub_members())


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
    if f"{node.name}.setter" in decorators:
        assert isinstance(runtime, property) and runtime.fset is not None, f"{name} sets nothing"
        return
    if "property" in decorators:
        assert isinstance(runtime, property)
        returned = runtime.fget.__doc__.splitlines()[0].split(" -> ")[1]
        assert returned.replace("velum.", "") == ast.unparse(node.returns)
        # The property's own text starts with its type, for help().
        assert runtime.__doc__.startswith(ast.unparse(node.returns) + ": ")
        return
    assert ("staticmethod" in decorators) == isinstance(runtime, staticmethod), name
    if isinstance(runtime, staticmethod):
        runtime = runtime.__func__
    assert runtime_signature(runtime) == render(node)

