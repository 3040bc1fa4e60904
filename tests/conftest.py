import os

# The module adds its hidden test hooks (qor_sdk._testing) only when this is set at import.
os.environ["QOR_SDK_TEST_HOOKS"] = "1"
