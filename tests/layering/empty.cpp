// Compiled with one header forced in by the layering cases; nothing of its own.
