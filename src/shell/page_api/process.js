// The page API script of the "process" family; written with that family.
