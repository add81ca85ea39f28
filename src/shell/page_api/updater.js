// The page API script of the "updater" family; written with that family.
