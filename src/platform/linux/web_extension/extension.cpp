// The web process side of the invoke function.
