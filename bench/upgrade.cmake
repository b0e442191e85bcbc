# oenv-tool upgrade on a baked package carrying 1 GiB of stored members, its carry timed
# apart beside cp and unzip -t, and its up-to-date check beside load plus visibility bake.
orvel_bench(upgrade SOURCES upgrade_bench.cpp LIBS orvel_tool)
