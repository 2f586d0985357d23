"""Example models: band_ratio (the README's ten lines) and scene (finds the
simulated belt's foreign matter)."""
