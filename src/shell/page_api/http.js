// The page API script of the "http" family; written with that family.
