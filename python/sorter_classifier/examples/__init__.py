"""Example models: band_ratio (the README's ten lines), scene (finds the
clean simulated belt's foreign matter) and linear (a per-pixel linear model
trained by train_linear.py on a labelled recording)."""
