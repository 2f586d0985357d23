"""Example models: band_ratio (the README's ten lines), scene (finds the
clean simulated belt's foreign matter), linear (a per-pixel linear model
trained by train_linear.py on a labelled recording), sklearn_pixels (a
scikit-learn network trained by train_sklearn.py) and onnx_pixels (an ONNX
file run through onnxruntime, where it is installed)."""
