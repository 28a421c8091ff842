// Compiled only to build the precompiled headers the targets reuse.
