import _vek_client_imp as m


def test_module_identity():
    assert m.__doc__ == "pybind11 vek_client_imp plugin"
    assert m.__version__ == "1.5.0"
