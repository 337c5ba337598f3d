select *
  from t -- read from standard input
