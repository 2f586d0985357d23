"""The sorting report's values file ("name value" a line) as a dict."""


def values(path):
    out = {}
    for line in open(path):
        name, _, value = line.partition(" ")
        out[name] = float(value)
    return out
