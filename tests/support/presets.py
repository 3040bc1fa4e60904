"""Model files of the writer's network presets, written at test time and loaded as Models."""

import qor_sdk

from support import qormodel as q
from support import qormodel_networks as n


def write_preset(directory, name):
    """Writes the preset `name` (qormodel_networks.NETWORK_PRESETS) into `directory` and returns
    the file's path as text."""
    model, header = n.NETWORK_PRESETS[name]()
    path = directory / f"{name}.qormodel"
    path.write_bytes(q.build(model, header))
    return str(path)


def load_preset(directory, name):
    """Writes the preset `name` into `directory` and loads it."""
    return qor_sdk.Model.from_file(write_preset(directory, name))
