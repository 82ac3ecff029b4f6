import gc
import subprocess
import sys
import weakref

import pytest

import _pelmor
from _pelmor import TransportNetwork


def test_module_attributes():
    assert _pelmor.__all__ == ["__version__", "TransportNetwork"]
    assert _pelmor.__version__ == "0.5.0"
    assert _pelmor.__doc__ == ""
    assert TransportNetwork.__doc__ == "A routable public-transport network built from GTFS data."
    assert TransportNetwork.__name__ == "TransportNetwork"
    assert TransportNetwork.__module__ == "_pelmor"


def test_import_raises_no_warning():
    subprocess.run([sys.executable, "-W", "error", "-c", "import _pelmor"], check=True)


def test_class_cannot_be_instantiated_or_subclassed():
    with pytest.raises(TypeError) as e:
        TransportNetwork()
    assert str(e.value) == "No constructor defined for TransportNetwork"
    with pytest.raises(TypeError, match="not an acceptable base type"):
        type("Sub", (TransportNetwork,), {})
