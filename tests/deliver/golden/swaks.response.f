550 nobody@example.test ... User unknown
