"""The type stub shipped with the module names every method, property and parameter the module has, with the same
defaults, and is installed beside it."""
import ast
import importlib.metadata
import inspect
from pathlib import Path

import pytest

import _pelmor
from _pelmor import TransportNetwork

STUB = Path(__file__).resolve().parent.parent / "src" / "python" / "_pelmor.pyi"


def stub_class():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "TransportNetwork")


def runtime_members():
    methods, properties = {}, set()
    for name, value in vars(TransportNetwork).items():
        if name.startswith("__"):
            continue
        if inspect.isgetsetdescriptor(value):
            properties.add(name)
        else:
            methods[name] = getattr(TransportNetwork, name)
    return methods, properties


def test_stub_matches_the_runtime_api():
    methods, properties = runtime_members()
    stub_methods, stub_properties = {}, set()
    for node in stub_class().body:
        if not isinstance(node, ast.FunctionDef):
            continue
        decorators = {ast.unparse(d) for d in node.decorator_list}
        if "property" in decorators:
            stub_properties.add(node.name)
            continue
        args = node.args
        params = [a.arg for a in args.args]
        defaults = [None] * (len(params) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
        if "staticmethod" not in decorators:
            params, defaults = params[1:], defaults[1:]
        stub_methods[node.name] = list(zip(params, defaults))
    assert stub_properties == properties
    assert stub_methods.keys() == methods.keys()
    for name, method in methods.items():
        runtime = [(p.name, None if p.default is p.empty else p.default)
                   for p in inspect.signature(method).parameters.values() if p.name != "self"]
        assert stub_methods[name] == runtime, name


def test_stub_and_marker_are_installed_beside_the_module():
    try:
        files = {str(f) for f in importlib.metadata.files("pelmor-core") or []}
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("the module is not installed from its wheel")
    if not Path(_pelmor.__file__).name in files:
        pytest.skip("the imported module is not the installed one")
    # Beside the module for checkers that read it there, and as a stub package for mypy, which reads no other.
    assert {"_pelmor.pyi", "py.typed", "_pelmor-stubs/__init__.pyi"} <= files
    site = Path(_pelmor.__file__).parent
    for installed in (site / "_pelmor.pyi", site / "_pelmor-stubs" / "__init__.pyi"):
        assert installed.read_bytes() == STUB.read_bytes()
