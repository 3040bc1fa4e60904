import qor_sdk


def test_versions_come_from_the_core():
    assert qor_sdk.get_sdk_version() == "0.25.1"
    assert qor_sdk.get_compatible_model_version() == 7
    assert type(qor_sdk.get_compatible_model_version()) is int


def test_module_metadata():
    assert qor_sdk.__doc__ == ""
    assert qor_sdk.__all__[:2] == ["get_sdk_version", "get_compatible_model_version"]
    assert qor_sdk.get_sdk_version.__module__ == "qor_sdk"
    assert qor_sdk.get_sdk_version.__text_signature__ == "()"
    assert qor_sdk.get_compatible_model_version.__doc__.startswith(
        "Returns the model version number compatible with this SDK build."
    )
