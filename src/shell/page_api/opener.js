// The page API script of the "opener" family; written with that family.
