"""The qor_sdk demo: what the installed module reports about itself."""

import qor_sdk


def main() -> None:
    print(f"qor_sdk core version: {qor_sdk.get_sdk_version()}")
    print(f"compatible model format version: {qor_sdk.get_compatible_model_version()}")


if __name__ == "__main__":
    main()
