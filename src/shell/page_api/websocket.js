// The page API script of the "websocket" family; written with that family.
