"""Model files of the writer's network presets, written at test time."""

from support import qormodel as q
from support import qormodel_networks as n


def write_preset(folder, name):
    """Writes preset `name` to `folder` and returns the file's path as text."""
    model, header = n.NETWORK_PRESETS[name]()
    path = folder / f"{name}.qormodel"
    path.write_bytes(q.build(model, header))
    return str(path)
