// Component translation unit: keeps the library non-empty.
