from tavok_cli.main import main

raise SystemExit(main())
