// The engine's translation units live beside this one.
